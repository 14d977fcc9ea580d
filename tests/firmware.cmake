# The locking of a network file system, for the programs that load firmware files: linked into the
# tests that load them in process, preloaded into kivoip by test_cli.
add_library(network_file_locks SHARED network_file_locks.cpp)
target_link_libraries(network_file_locks PRIVATE ${CMAKE_DL_LIBS})
ostrel_add_test(test_firmware_image SOURCES test_firmware_image.cpp
                LIBS network_file_locks firmware ostrel_app Qt6::Core)
