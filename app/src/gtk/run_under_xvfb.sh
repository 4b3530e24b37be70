#!/bin/sh
# Runs a test binary on a private virtual X display. Without Xvfb the binary
# runs with no display and skips its window tests itself.
if command -v xvfb-run >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1; then
  # Here a display that does not open is a failure, not a skip.
  export VTN_UNDER_XVFB=1
  # Keys a test sends to a window arrive as core X events, not XInput2 ones.
  export GDK_CORE_DEVICE_EVENTS=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
fi
echo "Xvfb is not installed (package xvfb): the window test cannot run here" >&2
unset DISPLAY WAYLAND_DISPLAY
exec "$@"
