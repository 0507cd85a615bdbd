"""vopa-lio-batch, the batch applier of vopa's target-shell scripts, one
module per concern: script (the lines), apply (applying them with rtslib),
configfs (what the kernel and the saved file hold), save, backup, speedups
(replacements of rtslib internals, on checked versions only) and cli (the
program). Built into one executable zip file, installed as
/usr/lib/vopa/vopa-lio-batch, so that vopa's check of the applier's owner
and mode covers all of its code.
"""
