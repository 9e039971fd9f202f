"""Evaluation: development set, engine replica, scores on real songs."""
