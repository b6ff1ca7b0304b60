# Built by scripts/build.js, which finds libclog and node-addon-api and
# passes the variables below; `npm install` runs it.
{
  "variables": {
    "clog_include_dir%": "",
    "clog_lib_dir%": "",
    "clog_rpath%": "",
    "napi_include_dir%": "node_modules/node-addon-api"
  },
  "targets": [{
    "target_name": "clog",
    "sources": [
      "src/addon.cc",
      "src/append_worker.cc",
      "src/errors.cc",
      "src/log.cc",
      "src/text.cc"
    ],
    "include_dirs": ["<(napi_include_dir)", "<(clog_include_dir)"],
    "defines": [
      "NAPI_VERSION=8",
      "NODE_ADDON_API_CPP_EXCEPTIONS",
      "NODE_ADDON_API_CPP_EXCEPTIONS_ALL",
      "NODE_ADDON_API_DISABLE_DEPRECATED",
      "NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS"
    ],
    "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17"],
    "cflags_cc": ["-std=c++17", "-Wall", "-Wextra", "-Wpedantic"],
    "libraries": ["-L<(clog_lib_dir)", "-lclog"],
    "conditions": [
      ["clog_rpath!=''", {"ldflags": ["-Wl,-rpath,<(clog_rpath)"]}]
    ]
  }]
}
