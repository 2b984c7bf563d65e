"""The program's version and the window's caption, as the build writes them
into the program: read from the two lines of the top CMakeLists.txt that
hold them, so that no test or script spells them out."""

import os
import re

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def _read():
    with open(os.path.join(_ROOT, "CMakeLists.txt")) as file:
        text = file.read()
    version = re.search(r"^project\(Lanternway VERSION (\S+)", text, re.M).group(1)
    caption = re.search(r'^set\(LANTERNWAY_CAPTION "([^"]*)"\)', text, re.M).group(1)
    return version, caption.replace("${PROJECT_VERSION}", version)


VERSION, CAPTION = _read()
