ostrel_add_test(test_discovery_engine SOURCES test_discovery_engine.cpp LIBS discovery dnssd_fake)

# The window's discovery through a real avahi-daemon: only inside the private network of
# scripts/with-network, which needs root and exits with 77 (skipped) without it.
add_executable(test_discovery_e2e test_discovery_e2e.cpp)
target_link_libraries(test_discovery_e2e PRIVATE Qt6::Test ostrel_app dnssd_avahi kivoip_sim)
target_include_directories(test_discovery_e2e PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME discovery_e2e
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-network $<TARGET_FILE:test_discovery_e2e>)
set_tests_properties(discovery_e2e PROPERTIES TIMEOUT 600 LABELS "discovery;network"
                     SKIP_RETURN_CODE 77 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
