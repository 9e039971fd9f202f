"""Partiva's model pipeline: evaluation (eval), model generators and checks (modelgen) and
training (train). Run them as modules from the repository root, for example
`/usr/bin/python3 -m model_pipeline.eval.real_songs`."""
