# numpy and the bridge module are imported unconditionally: their absence fails the run.
import numpy  # noqa: F401
import tessar_oracle  # noqa: F401
