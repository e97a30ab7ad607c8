"""`python -m Velto`: the `velto` command."""

import sys

from Velto.cli import main

sys.exit(main())
