# The tests of the Windows build, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR): the shared
# suites, the Windows devices' own, and the built program end to end (e2e/wine.sh), with the
# webcam stand-in and the recordings built for Linux beside it (QUODLINE_LINUX_TOOLS).
# Each suite is one test, so that Wine starts once for it rather than once for each case.
add_executable(quodline_tests bridge_test.cpp decode_test.cpp loop_test.cpp samples_test.cpp)
target_link_libraries(quodline_tests PRIVATE quodline_test_support opencv_imgcodecs GTest::gtest_main quodline_warnings)
target_compile_definitions(quodline_tests PRIVATE QUODLINE_SAMPLES_DIR="${QUODLINE_SAMPLES}")
add_test(NAME windows.unit COMMAND quodline_tests)

add_executable(quodline_windows_device_tests windows_devices_test.cpp windows_console_test.cpp)
target_link_libraries(quodline_windows_device_tests PRIVATE quodline_devices quodline_core GTest::gtest_main quodline_warnings)
add_test(NAME windows.devices COMMAND quodline_windows_device_tests)
# The console cases again on a pseudo-terminal, where Wine gives the program a console (through
# which what it writes reaches the terminal): there they must run, not be skipped.
add_test(NAME windows.console
         COMMAND script -q -e -c "${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quodline_windows_device_tests> --gtest_filter=ConsoleOutput.*"
                 /dev/null)
set_tests_properties(windows.console PROPERTIES ENVIRONMENT QUODLINE_TEST_CONSOLE=1)

set(QUODLINE_LINUX_TOOLS "" CACHE PATH "The Linux build that holds the webcam stand-in and the recording maker")
if(QUODLINE_LINUX_TOOLS)
  foreach(case window codes fresh-frames console no-camera lost-frame camera-grey camera-grey-on-800x600
               texture-then-code esc-on-texture)
    add_test(NAME windows.e2e.${case}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wine.sh ${case} $<TARGET_FILE:quodline>
                     ${QUODLINE_LINUX_TOOLS}/tests/libquodline_fake_webcam.so
                     ${QUODLINE_LINUX_TOOLS}/tests/quodline_make_recording ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(windows.e2e.${case} PROPERTIES LABELS e2e TIMEOUT 300 RUN_SERIAL TRUE)
  endforeach()
endif()

# The decoder in its own process: the real one, and a scripted one that hangs, crashes or runs out of
# memory on marked regions.
add_executable(quodline_windows_scripted_decoder support/windowsScriptedDecoder.cpp)
target_link_libraries(quodline_windows_scripted_decoder PRIVATE quodline_decoder_process quodline_warnings)
add_executable(quodline_windows_decoder_process_tests windows_decoder_process_test.cpp)
target_link_libraries(quodline_windows_decoder_process_tests PRIVATE quodline_decoder_process quodline_test_support
                                                                     GTest::gtest_main quodline_warnings)
add_dependencies(quodline_windows_decoder_process_tests quodline_windows_scripted_decoder quodline-decode)
# The files by Wine's own paths, where Z: is the root of the machine's file system; hostname.exe,
# which every Windows has, ends at once.
target_compile_definitions(quodline_windows_decoder_process_tests PRIVATE
  QUODLINE_DECODER=L"Z:$<TARGET_FILE:quodline-decode>"
  QUODLINE_SCRIPTED_DECODER=L"Z:$<TARGET_FILE:quodline_windows_scripted_decoder>"
  QUODLINE_NOT_A_PROGRAM=L"Z:${CMAKE_CURRENT_SOURCE_DIR}/windows_decoder_process_test.cpp"
  QUODLINE_ENDING_DECODER=L"C:/windows/system32/hostname.exe")
add_test(NAME windows.decoder-process COMMAND quodline_windows_decoder_process_tests)
