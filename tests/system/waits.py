"""How long the system tests wait, in one place.

The waits are generous on purpose: sanitizer builds are several times
slower, and the suite runs its modules side by side on few cores. Nothing
waits this long when all is well, and nothing asserts on how long a wait
took; a wait that runs out fails its test with what was seen so far.
"""

# Something that will happen: a line, a page, a block, a process's end.
PATIENCE = 180.0
# A console line or an exit of the tool that follows at once from what the
# test just did.
WAIT = 30.0
# The community server's start-up lines, replies and exit.
SERVER_WAIT = 60.0
