# Run by the node.build test: node_modules from the lock file when it is
# missing, then the addon against the build tree's library (CXXFLAGS: -Werror
# when the build turns warnings into errors).
if(NOT EXISTS "${SRC}/node_modules/node-addon-api/package.json")
  message(STATUS "node_modules missing: npm ci in ${SRC}")
  execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund
    WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${SRC} (${rc})")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env
    "CLOG_INCLUDE_DIR=${INCLUDE_DIR}" "CLOG_LIB_DIR=${LIB_DIR}" "CLOG_NODE_BUILD_DIR=${OUT}" "CXXFLAGS=${CXXFLAGS}"
    "${NODE}" "${SRC}/scripts/build.js"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the addon did not build (${rc})")
endif()
