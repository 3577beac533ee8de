# The library as a consumer gets it, and the README's app built against it:
# installs the build into a temporary prefix, checks what the prefix holds
# (the tools in bin/, headers under include/tembrolexin only and every
# project include among them resolvable there, nothing of the test-signal
# library, no header of the bridge's inside), builds the app that README.md
# shows (examples/docs/app: app.cc with its CMakeLists.txt, both as they
# stand: find_package and nothing else, so the package must carry C++20
# itself), builds the probes of install_probes/ against it (what an app may
# call compiles; no hook through which the library's tests reach inside
# does), renders three words
# of station 4242 at 48 kHz with the installed tl_gen, and runs the app RUNS
# times with the installed scheme configuration, and once with a copy of it in
# a folder whose name holds a double quote, a backslash and a Latin-1 byte
# that is not UTF-8 (the app's descriptor value must carry all three as they
# are), and once each at 16 and 44.1 kHz: each run prints every word and
# exits 0 by itself. On 8 and 24 kHz audio, which its one plug-in cannot be
# fed from, it exits 1 with the decoder's failure naming both rates. Given a
# file it cannot read (text, missing), the app
# exits 1 by itself, naming the file and the reason; given a scheme
# configuration that does not open, it exits 1 with the decoder's failure,
# which names the key, the file and the reason.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DGENERATOR=... [-DFLAGS=...] [-DRUNS=20]
#         -P install_readme_app.cmake
# FLAGS are compile and link flags for the app (the sanitizers of the build).
if(NOT DEFINED RUNS)
  set(RUNS 20)
endif()
string(RANDOM LENGTH 8 _tag)
set(WORK /tmp/tl_readme_app_${_tag})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

include(${CMAKE_CURRENT_LIST_DIR}/install_common.cmake)

# --- What the prefix holds ---------------------------------------------------
set(P ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${P})
foreach(f bin/tl_decode bin/tl_gen lib/cmake/tembrolexin/tembrolexinConfig.cmake
          lib/pkgconfig/tembrolexin.pc include/tembrolexin/platform/api/tl_decoder.h
          include/tembrolexin/core/audio/audio_file_reader.h
          share/tembrolexin/scheme_t2_vtw.cfg)
  if(NOT EXISTS ${P}/${f})
    fail("not installed: ${f}")
  endif()
endforeach()
file(GLOB _top RELATIVE ${P}/include ${P}/include/*)
if(NOT _top STREQUAL "tembrolexin")
  fail("include/ holds more than the project folder: ${_top}")
endif()
file(GLOB _projectTop RELATIVE ${P}/include/tembrolexin ${P}/include/tembrolexin/*)
list(SORT _projectTop)
if(NOT _projectTop STREQUAL "core;platform;schema")
  fail("include/tembrolexin/ holds ${_projectTop}, not core, platform and schema")
endif()
file(GLOB_RECURSE _private RELATIVE ${P} ${P}/*_private*)
file(GLOB_RECURSE _signal RELATIVE ${P} ${P}/*testsignal* ${P}/*signal_generator*)
if(_private OR _signal)
  fail("installed but of no use to an app: ${_private} ${_signal}")
endif()
file(READ ${P}/lib/pkgconfig/tembrolexin.pc _pc)
file(GLOB _targets ${P}/lib/cmake/tembrolexin/*.cmake)
foreach(_file ${_targets})
  file(READ ${_file} _text)
  string(APPEND _pc "${_text}")
endforeach()
if(_pc MATCHES "tl_testsignal")
  fail("the package links the test-signal library")
endif()
# Every project header an installed header includes is installed too.
file(GLOB_RECURSE _headers ${P}/include/tembrolexin/*.h)
foreach(_header ${_headers})
  file(STRINGS ${_header} _includes REGEX "^#include \"")
  get_filename_component(_dir ${_header} DIRECTORY)
  foreach(_line ${_includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" _inc "${_line}")
    if(NOT EXISTS ${P}/include/tembrolexin/${_inc} AND NOT EXISTS ${_dir}/${_inc})
      fail("${_header} includes ${_inc}, which is not installed")
    endif()
  endforeach()
endforeach()

# --- The README's app ----------------------------------------------------------
# Its source and its CMakeLists.txt, the files the README quotes. The
# package alone must make the app build: the lists set no language standard.
file(READ ${SOURCE_DIR}/examples/docs/app/CMakeLists.txt _lists)
if(_lists MATCHES "cxx_std|CXX_STANDARD|-std=")
  fail("the README's CMakeLists.txt sets the C++ standard itself:\n${_lists}")
endif()
file(COPY ${SOURCE_DIR}/examples/docs/app/app.cc ${SOURCE_DIR}/examples/docs/app/CMakeLists.txt
     DESTINATION ${WORK}/app)
run(${CMAKE_COMMAND} -S ${WORK}/app -B ${WORK}/app/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${P} -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/app/build)

# --- No test hook is in reach of the app -------------------------------------
# The probes (install_probes/hooks.cc) build against the same prefix: the
# calls an app may make compile, and each hook call fails, naming the hook.
set(_hooks "TRIGGER_SET_DISPATCHER|setDispatcher" "AUDIO_MATCH_SET_DISPATCHER|setDispatcher"
           "PLUGIN_SET_DISPATCHER|setDispatcher" "SYNC_SET_DISPATCHER|setDispatcher"
           "HEARTBEAT_SET_DISPATCHER|setDispatcher" "SOCKET_SET_SEND_CALL|setSendCall"
           "PROCESSOR_SET_RATE_READ_HOOK|setRateReadHook" "CONTROLLER_MOVE_FILE|moveFile")
set(_hookNames "")
foreach(_hook ${_hooks})
  string(REPLACE "|" ";" _hook "${_hook}")
  list(GET _hook 0 _define)
  list(APPEND _hookNames ${_define})
endforeach()
string(REPLACE ";" "\\;" _hookList "${_hookNames}")
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/platform/install_probes -B ${WORK}/probes
    -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${P} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DHOOKS=${_hookList}")
run(${CMAKE_COMMAND} --build ${WORK}/probes --target allowed)
foreach(_hook ${_hooks})
  string(REPLACE "|" ";" _hook "${_hook}")
  list(GET _hook 0 _define)
  list(GET _hook 1 _name)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/probes --target hook_${_define}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
  if(rc EQUAL 0)
    fail("an app built against the installed library can call ${_name} (${_define})")
  endif()
  if(NOT "${out}${err}" MATCHES "${_name}")
    fail("the ${_define} probe failed for another reason than ${_name}:\n${out}\n${err}")
  endif()
endforeach()

# Words 700 to 702 of station 4242 (19-bit station, 21-bit counter) at 48 kHz
# in noise, with the installed generator.
set(_scheme ${P}/share/tembrolexin/scheme_t2_vtw.cfg)
set(_words "")
foreach(_counter 700 701 702)
  math(EXPR _word "(4242 << 21) | ${_counter}")
  list(APPEND _words ${_word})
endforeach()
run(${P}/bin/tl_gen --snr 10 --seed 5 --lead-in 1 --tail 1 --rate 48000 ${_scheme}
    ${WORK}/words.wav ${_words})

# hears(RUN SCHEME [WAV [WARNING]]): the app, given SCHEME, WAV (words.wav)
# and a data folder that does not exist yet, prints every word, logs no
# Warning or Error line but WARNING (the first run on a fresh folder as
# cleanly as any later one) and exits 0.
function(hears run scheme)
  set(_wav ${WORK}/words.wav)
  if(ARGC GREATER 2)
    set(_wav ${ARGV2})
  endif()
  file(REMOVE_RECURSE ${WORK}/data)
  execute_process(COMMAND ${WORK}/app/build/app "${scheme}" ${_wav} ${WORK}/data
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    fail("${run}: the app ended with ${rc}\n${out}\n${err}")
  endif()
  set(_log "\n${err}")
  if(ARGC GREATER 3)
    string(REPLACE "\n${ARGV3}\n" "\n" _log "${_log}")
  endif()
  string(REGEX MATCH "\n(WRN|ERR): [^\n]*" _bad "${_log}")
  if(_bad)
    fail("${run}: the app logged on a fresh data folder:${_bad}\n${err}")
  endif()
  foreach(_word ${_words})
    if(NOT out MATCHES "word ${_word}\n")
      fail("${run}: the app did not hear word ${_word}\n${out}\n${err}")
    endif()
  endforeach()
endfunction()

foreach(_run RANGE 1 ${RUNS})
  hears("run ${_run}" ${_scheme})
endforeach()

# A scheme path that is not JSON text as it stands (no blank: that would
# split the descriptor's "config"), with a Latin-1 "é" (byte 0xE9), which
# JsonCpp's default writer would re-encode. CMake's own file commands would
# turn the backslash into a slash: mkdir makes the folder.
string(ASCII 233 _latin1E)
set(_odd "${WORK}/\"quoted\"_back\\slash_lat${_latin1E}in")
run(mkdir "${_odd}")
file(COPY_FILE ${_scheme} "${_odd}/scheme_t2_vtw.cfg" RESULT _copied)
if(NOT _copied EQUAL 0)
  fail("cannot copy the scheme configuration into ${_odd}: ${_copied}")
endif()
hears("${_odd}" "${_odd}/scheme_t2_vtw.cfg")

# The other rates the app decodes: 16 kHz (the scheme's own) and 44.1 kHz,
# which reaches the plug-in's 16 kHz by a decimation that is not a whole
# factor, with one Warning saying so (docs/logging.md).
run(${P}/bin/tl_gen --snr 10 --seed 5 --lead-in 1 --tail 1 ${_scheme} ${WORK}/words16.wav
    ${_words})
hears("16 kHz" ${_scheme} ${WORK}/words16.wav)
run(${P}/bin/tl_gen --snr 10 --seed 5 --lead-in 1 --tail 1 --rate 44100 ${_scheme}
    ${WORK}/words44.wav ${_words})
hears("44.1 kHz" ${_scheme} ${WORK}/words44.wav
      "WRN: Resampler: Converting using using non-integer decimation from 44.1kHz to 16kHz")

# A rate the recorder takes but the app's one plug-in cannot be fed from:
# the start fails, naming both rates, and the app ends with 1. The file is a
# second of silence (tl_gen renders no such rate); printf writes its header,
# whose bytes CMake cannot hold. le(VALUE BYTES OUT): VALUE little-endian, as
# printf's octal escapes.
function(le value bytes out)
  set(_s "")
  foreach(_i RANGE 1 ${bytes})
    math(EXPR _b "${value} % 256")
    math(EXPR value "${value} / 256")
    math(EXPR _hi "${_b} / 64")
    math(EXPR _mid "${_b} / 8 % 8")
    math(EXPR _lo "${_b} % 8")
    string(APPEND _s "\\${_hi}${_mid}${_lo}")
  endforeach()
  set(${out} "${_s}" PARENT_SCOPE)
endfunction()
foreach(_rate 8000 24000)
  math(EXPR _data "${_rate} * 2")
  math(EXPR _riff "${_data} + 36")
  le(${_riff} 4 _riffLe)
  le(16 4 _fmtSize)
  le(1 2 _one)
  le(${_rate} 4 _rateLe)
  le(${_data} 4 _dataLe)  # a second of 16-bit mono: its byte rate as well
  le(2 2 _align)
  le(16 2 _bits)
  set(_header "RIFF${_riffLe}WAVEfmt ${_fmtSize}${_one}${_one}${_rateLe}${_dataLe}${_align}${_bits}data${_dataLe}")
  set(_wav ${WORK}/silence${_rate}.wav)
  run(sh -c "printf '${_header}' > ${_wav} && head -c ${_data} /dev/zero >> ${_wav}")
  file(REMOVE_RECURSE ${WORK}/data)
  execute_process(COMMAND ${WORK}/app/build/app ${_scheme} ${_wav} ${WORK}/data
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  string(FIND "${err}" "failed: The recorder's ${_rate} Hz cannot be converted to the 16000 Hz of the plug-in \"tembrolexin_VorselTW\"\n" _named)
  if(NOT rc EQUAL 1 OR _named EQUAL -1)
    fail("${_rate} Hz: the app ended with ${rc}, not 1 naming both rates\n${out}\n${err}")
  endif()
endforeach()

# Mistakes: a text file, a missing file.
file(WRITE ${WORK}/words.txt "word 1\nword 2\n")
foreach(_case "words.txt|not a WAV file" "missing.wav|it does not open (No such file or directory)")
  string(REPLACE "|" ";" _case "${_case}")
  list(GET _case 0 _file)
  list(GET _case 1 _reason)
  execute_process(COMMAND ${WORK}/app/build/app ${_scheme} ${WORK}/${_file} ${WORK}/data
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  string(FIND "${err}" "app: Cannot read audio file ${WORK}/${_file}: ${_reason}" _named)
  if(NOT rc EQUAL 1 OR _named EQUAL -1)
    fail("${_file}: the app ended with ${rc}, not 1 naming the file and why\n${out}\n${err}")
  endif()
endforeach()
execute_process(COMMAND ${WORK}/app/build/app ${WORK}/missing.cfg ${WORK}/words.wav ${WORK}/data
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
string(FIND "${err}" "failed: No decoder of \"tembrolexin_VorselTW_DecoderDescriptors\" runs: the decoding core refused every scheme configuration (${WORK}/missing.cfg: Scheme configuration: cannot open file ${WORK}/missing.cfg)\n" _named)
if(NOT rc EQUAL 1 OR _named EQUAL -1)
  fail("missing.cfg: the app ended with ${rc}, not 1 naming the key, the file and why\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${WORK})
