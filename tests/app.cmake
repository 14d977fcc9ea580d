ostrel_add_test(test_main_window SOURCES test_main_window.cpp LIBS ostrel_app dnssd_fake)
# The version the About box must show: project()'s.
target_compile_definitions(test_main_window PRIVATE OSTREL_RERID_VERSION="${PROJECT_VERSION}")

# The window program started as from a shell, with only the environment each case sets.
ostrel_add_test(test_window_start SOURCES test_window_start.cpp TIMEOUT 120)
target_compile_definitions(test_window_start PRIVATE OSTREL_RERID_PATH="$<TARGET_FILE:ostrel-rerid>"
                                                     OSTREL_RERID_VERSION="${PROJECT_VERSION}")
add_dependencies(test_window_start ostrel-rerid)
