# The programs that README.md and docs/*.md show, built and run as a
# consumer copies them: installs the build into a temporary prefix and
# builds every examples/docs/NAME.cc (the pages quote these files; the test
# DocsExamplesQuoteTheirFiles keeps the quotes the same) as the program NAME
# with the README's CMake lines (find_package, link tembrolexin::tembrolexin,
# nothing else). Each program then runs in a folder of its own and must end
# by itself with status 0, without a Warning or Error line ("WRN: ",
# "ERR: ") of the library and without leaving a file there.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DGENERATOR=... [-DFLAGS=...]
#         -P install_doc_examples.cmake
cmake_minimum_required(VERSION 3.25)
string(RANDOM LENGTH 8 _tag)
set(WORK /tmp/tl_doc_examples_${_tag})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/app)

include(${CMAKE_CURRENT_LIST_DIR}/install_common.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/prefix)

string(CONCAT _lists "cmake_minimum_required(VERSION 3.25)\nproject(doc_examples LANGUAGES CXX)\n"
       "find_package(tembrolexin REQUIRED)\n")
file(GLOB _sources RELATIVE ${SOURCE_DIR}/examples/docs ${SOURCE_DIR}/examples/docs/*.cc)
set(_names "")
foreach(_source ${_sources})
  get_filename_component(_name ${_source} NAME_WE)
  file(COPY_FILE ${SOURCE_DIR}/examples/docs/${_source} ${WORK}/app/${_source})
  string(APPEND _lists "add_executable(${_name} ${_source})\n"
         "target_link_libraries(${_name} PRIVATE tembrolexin::tembrolexin)\n")
  list(APPEND _names ${_name})
endforeach()
# One example per engine the pages show, and the app's threads and log.
foreach(_expected trigger event event2_heartbeat content plugin analytics_engine audio_match
                  analytics_url network_time log_delegate main_queue own_event_engine)
  if(NOT _expected IN_LIST _names)
    fail("examples/docs/ holds no example \"${_expected}\" (found: ${_names})")
  endif()
endforeach()
file(WRITE ${WORK}/app/CMakeLists.txt "${_lists}")
run(${CMAKE_COMMAND} -S ${WORK}/app -B ${WORK}/app/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${WORK}/prefix -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/app/build)
foreach(_name ${_names})
  file(MAKE_DIRECTORY ${WORK}/run/${_name})
  execute_process(COMMAND ${WORK}/app/build/${_name} WORKING_DIRECTORY ${WORK}/run/${_name}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0 OR "\n${out}\n${err}" MATCHES "\n(WRN|ERR): ")
    fail("the example ${_name} ended with ${rc} or complained:\n${out}\n${err}")
  endif()
  # Without the app's PlatformEnvironment the library writes nothing.
  file(GLOB _left ${WORK}/run/${_name}/*)
  if(_left)
    fail("the example ${_name} left files in its working folder: ${_left}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
