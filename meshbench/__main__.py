"""python3 -m meshbench, from the project's folder."""
import sys

from .cli import main

sys.exit(main())
