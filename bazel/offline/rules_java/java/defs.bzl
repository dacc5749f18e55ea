# Stand-in for rules_java (see bazel/offline/README.md): the rules that Bazel 4's own tools load,
# forwarded to the ones built into Bazel.

def java_binary(**kwargs):
    native.java_binary(**kwargs)

def java_import(**kwargs):
    native.java_import(**kwargs)

def java_runtime(**kwargs):
    native.java_runtime(**kwargs)

def java_toolchain(**kwargs):
    native.java_toolchain(**kwargs)
