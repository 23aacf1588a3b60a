"""Where the runners (toolrun, serverrun) start their program: the
directory the test gives, or a fresh temporary one, with the program's
settings file written in it. Both programs read their settings from their
working directory. Standard library only.
"""

import os
import tempfile


def working_dir(cwd, prefix, settings_name, settings):
    """(the directory, the TemporaryDirectory to clean up or None). `cwd`
    None makes a fresh directory named with `prefix`; `settings`, unless
    None, is written there as `settings_name`."""
    tmp = None
    if cwd is None:
        tmp = tempfile.TemporaryDirectory(prefix=prefix)
        cwd = tmp.name
    if settings is not None:
        with open(os.path.join(cwd, settings_name), "w") as f:
            f.write(settings)
    return cwd, tmp
