# The development gateway: the in-memory messaging service with its HTTPS and realtime transport (also
# what the whole-program tests sign in to) and the dev_gateway program that serves it for tools/run.sh.
# Included by the top-level CMakeLists.txt once the test support library exists; it needs neither
# GoogleTest nor the GTK platform layer, and nothing of it is linked into the program.
file(GLOB KIVRA_DEV_GATEWAY_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
list(REMOVE_ITEM KIVRA_DEV_GATEWAY_SOURCES "${CMAKE_CURRENT_LIST_DIR}/dev_gateway.cpp")
add_library(kivra_dev_service STATIC ${KIVRA_DEV_GATEWAY_SOURCES})
target_link_libraries(kivra_dev_service PUBLIC kivra_test_support)

add_executable(dev_gateway "${CMAKE_CURRENT_LIST_DIR}/dev_gateway.cpp")
target_link_libraries(dev_gateway PRIVATE kivra_dev_service)
