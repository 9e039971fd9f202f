# Sourced by the training scripts (after setting $here): Debian's python with the
# repository on its path, one OpenMP thread per process, and tcmalloc.
repo=$(cd "$here/../.." && pwd)
py=/usr/bin/python3
export PYTHONPATH="$repo${PYTHONPATH:+:$PYTHONPATH}"
export OMP_NUM_THREADS=1
# Every step frees and re-allocates batch-sized tensors (50 MB, many zero-filled); glibc
# and jemalloc give such blocks back to the kernel and fault them in again, which took
# over two thirds of a band-time step on these machines (7.9 s against 2.3 s). tcmalloc
# keeps them; the losses are the same.
tcmalloc=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4
if [ -f "$tcmalloc" ]; then
  export LD_PRELOAD="$tcmalloc${LD_PRELOAD:+:$LD_PRELOAD}"
  export TCMALLOC_RELEASE_RATE=0
  export TCMALLOC_LARGE_ALLOC_REPORT_THRESHOLD=100000000000
fi
