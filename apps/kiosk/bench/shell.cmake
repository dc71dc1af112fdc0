# bench_kiosk_shell: hv-kiosk's exec-to-first-answer and idle memory beside kiosk-bare-webview,
# a bare program of two web views with one web channel call each; by `make bench` in the release
# build (exit 3 marks a missed goal; without DISPLAY it starts an Xvfb of its own), as a short
# smoke run in the tests. Included by the kiosk's CMakeLists.txt once hv-kiosk is defined.
add_executable(kiosk-bare-webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
set_target_properties(kiosk-bare-webview PROPERTIES AUTOMOC ON)
target_link_libraries(kiosk-bare-webview PRIVATE Qt6::WebEngineWidgets Qt6::WebChannel hv_warnings)
hv_program(bench_kiosk_shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp
  LIBS hv_testing hv_bench_support benchmark::benchmark fmt::fmt)
set_target_properties(bench_kiosk_shell PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_compile_definitions(bench_kiosk_shell PRIVATE HV_KIOSK_BIN="$<TARGET_FILE:hv-kiosk>"
  HV_BARE_BIN="$<TARGET_FILE:kiosk-bare-webview>"
  HV_XVFB_SCRIPT="${CMAKE_SOURCE_DIR}/apps/monitor/window/tests/xvfb.sh")
add_dependencies(bench_kiosk_shell hv-kiosk kiosk-bare-webview)
hv_bench(bench_kiosk_shell)
hv_bench_helper(kiosk-bare-webview)
if(HV_BUILD_TESTS)
  # Only that it runs: an instrumented build's figures say nothing of the goals.
  add_test(NAME bench_kiosk_shell.smoke COMMAND bench_kiosk_shell --idle-secs=1)
  # The web view starts slowly on a loaded machine, so it runs alone, as the window tests do.
  set_tests_properties(bench_kiosk_shell.smoke PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 3 RUN_SERIAL TRUE
    ENVIRONMENT "DISPLAY=;ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=0")
endif()
