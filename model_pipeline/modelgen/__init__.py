"""Model generators, the model contract check and the scrambler."""
