# Start-up, command line, routes, links, the fleet view and the kiosk session table.
add_library(hv_server_core
  ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws.cpp
  # the kiosk link
  ${CMAKE_CURRENT_LIST_DIR}/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/last_seen.cpp
  # the operator link
  ${CMAKE_CURRENT_LIST_DIR}/operator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
target_include_directories(hv_server_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(hv_server_core PUBLIC hv_base hv_proto Boost::headers CLI11::CLI11 Threads::Threads)
# GCC 12 takes Asio's coroutine frame allocator for a mismatched new and delete.
target_compile_options(hv_server_core PUBLIC $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
if(TARGET hv_server_store)
  target_link_libraries(hv_server_core PUBLIC hv_server_store)
endif()

add_executable(hv-server ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
set_target_properties(hv-server PROPERTIES OUTPUT_NAME hv-server)
target_link_libraries(hv-server PRIVATE hv_server_core)
hv_use_jemalloc(hv-server)

if(HV_BUILD_TESTS)
  foreach(t http cli registry sessions remote device last_seen operator commands)
    hv_add_test(hv_server_${t}_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${t}_test.cpp
      LIBS hv_server_core)
    # Some tests start the program itself.
    target_compile_definitions(hv_server_${t}_test PRIVATE HV_SERVER_BIN="$<TARGET_FILE:hv-server>")
    add_dependencies(hv_server_${t}_test hv-server)
  endforeach()
endif()
