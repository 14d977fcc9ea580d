# Device simulator: the library against real UDP sockets on loopback (127.0.200.x-127.0.203.x).
ostrel_add_test(test_sim SOURCES test_sim.cpp LIBS kivoip_sim TIMEOUT 120 LABELS sim)
target_compile_definitions(test_sim PRIVATE KIVOIP_SIM_PATH="$<TARGET_FILE:kivoip-sim>"
                                             KIVOIP_SIM_VERSION="${PROJECT_VERSION}")
add_dependencies(test_sim kivoip-sim)

# DNS-SD publishing through a private avahi-daemon.
ostrel_add_network_test(test_sim_publish SOURCES test_sim_publish.cpp LIBS kivoip_sim
                        TIMEOUT 120 LABELS sim)
target_compile_definitions(test_sim_publish PRIVATE KIVOIP_SIM_PATH="$<TARGET_FILE:kivoip-sim>")
add_dependencies(test_sim_publish kivoip-sim)
