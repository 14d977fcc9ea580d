ostrel_add_test(test_main_window SOURCES test_main_window.cpp LIBS ostrel_app dnssd_fake)
# The version the About box must show: project()'s.
target_compile_definitions(test_main_window PRIVATE OSTREL_RERID_VERSION="${PROJECT_VERSION}")

# The window program started as from a shell, with only the environment each case sets.
ostrel_add_test(test_window_start SOURCES test_window_start.cpp TIMEOUT 120)
target_compile_definitions(test_window_start PRIVATE OSTREL_RERID_PATH="$<TARGET_FILE:ostrel-rerid>"
                                                     OSTREL_RERID_VERSION="${PROJECT_VERSION}")
add_dependencies(test_window_start ostrel-rerid)

# The window against simulated devices: its controls and their commands, each way a command's
# exchange can end, and the firmware update with its progress, endings and time-outs.
ostrel_add_test(test_window_firmware_update SOURCES test_window_firmware_update.cpp sim_rig.h
                LIBS network_file_locks ostrel_app dnssd_fake kivoip_sim TIMEOUT 300)
ostrel_add_test(test_window_firmware_timeouts SOURCES test_window_firmware_timeouts.cpp sim_rig.h
                LIBS ostrel_app dnssd_fake kivoip_sim TIMEOUT 120)
ostrel_add_test(test_window_controls SOURCES test_window_controls.cpp sim_rig.h
                LIBS ostrel_app dnssd_fake kivoip_sim TIMEOUT 120)
ostrel_add_test(test_window_faults SOURCES test_window_faults.cpp sim_rig.h
                LIBS ostrel_app dnssd_fake kivoip_sim TIMEOUT 120 LABELS faults)
