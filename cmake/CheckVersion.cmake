# The project's one version is the one in CMakeLists.txt. Every other place
# that states it must agree: clog.h's CLOG_VERSION_*, the man pages, the Node
# package and its lock file, the Python package's pyproject.toml.
#
# clog_check_versions(SOURCE VERSION) stops with an error naming the first
# place that differs. In script mode, cmake -DSOURCE=... -DVERSION=... -P
# CheckVersion.cmake runs the same check (its test does).

# The files the check reads, relative to the source folder.
function(clog_version_files source out)
  file(GLOB pages RELATIVE "${source}" "${source}/toolkit/clogtools/*/*.1")
  set(${out} libs/clog/include/clog.h bindings/node/package.json bindings/node/package-lock.json
    bindings/python/pyproject.toml ${pages} PARENT_SCOPE)
endfunction()

function(clog_check_versions source version)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" whole "${version}")
  if(NOT whole)
    message(FATAL_ERROR "the project's version ${version} is not MAJOR.MINOR.PATCH")
  endif()
  set(parts MAJOR ${CMAKE_MATCH_1} MINOR ${CMAKE_MATCH_2} PATCH ${CMAKE_MATCH_3})
  clog_version_files("${source}" files)
  foreach(file IN LISTS files)
    file(READ "${source}/${file}" text)
    set(found)
    if(file MATCHES "clog\\.h$")
      foreach(i 0 2 4)
        math(EXPR j "${i} + 1")
        list(GET parts ${i} part)
        list(GET parts ${j} want)
        if(NOT text MATCHES "#define CLOG_VERSION_${part} ([0-9]+)" OR NOT CMAKE_MATCH_1 STREQUAL want)
          message(FATAL_ERROR "${file}: CLOG_VERSION_${part} is not ${want}, the project is ${version}: "
                              "change it with the version in CMakeLists.txt")
        endif()
      endforeach()
      continue()
    elseif(file MATCHES "\\.1$")
      set(regex "\\.TH [^\n]*\"clog ([0-9][^\"]*)\"")
    elseif(file MATCHES "package-lock\\.json$")
      set(regex "\"name\": \"clog\",\n *\"version\": \"([^\"]*)\"")
    elseif(file MATCHES "package\\.json$")
      set(regex "\n  \"version\": \"([^\"]*)\"")
    else()
      set(regex "\nversion = \"([^\"]*)\"")
    endif()
    string(REGEX MATCHALL "${regex}" found "${text}")
    if(NOT found)
      message(FATAL_ERROR "${file} states no version")
    endif()
    foreach(match IN LISTS found)
      string(REGEX REPLACE "${regex}" "\\1" stated "${match}")
      if(NOT stated STREQUAL version)
        message(FATAL_ERROR "${file} says version ${stated}, the project is ${version}: "
                            "change it with the version in CMakeLists.txt")
      endif()
    endforeach()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  clog_check_versions("${SOURCE}" "${VERSION}")
endif()
