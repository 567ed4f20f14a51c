#!/bin/sh
# Runs a window program under a private X server: run_under_xvfb.sh <program> [arguments...]
# Software GL and no compositing so that it works on machines without a GPU; the program needs no
# session bus or accessibility bus either.
set -eu
export LIBGL_ALWAYS_SOFTWARE=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY
exec xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24 -nolisten tcp" "$@"
