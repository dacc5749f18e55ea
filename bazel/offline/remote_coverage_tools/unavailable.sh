#!/bin/sh
# Stand-in (see bazel/offline/README.md).
echo "bazel coverage needs the real remote_coverage_tools, which Bazel fetches online" >&2
exit 1
