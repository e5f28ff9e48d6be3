"""python -m vorelkan_cli"""

import sys

from .command import main

sys.exit(main())
