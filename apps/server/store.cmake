# The fleet database and operator authentication: a library of their own, so that tests and
# the server's other modules link them without the server's main.
add_library(hv_server_store
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth.cpp)
target_include_directories(hv_server_store PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(hv_server_store PUBLIC hv_base hv_crypto hv_proto SQLiteCpp)

if(HV_BUILD_TESTS)
  hv_add_test(hv_server_store_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/store_test.cpp
    LIBS hv_server_store)
  hv_add_test(hv_server_auth_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/auth_test.cpp
    LIBS hv_server_store)
endif()
