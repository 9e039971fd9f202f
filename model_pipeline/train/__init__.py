"""Training of the learned separation model."""
