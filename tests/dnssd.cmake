# DNS-SD layer: the scripted fake, and the Avahi back end end to end.
ostrel_add_test(test_dnssd_fake SOURCES test_dnssd_fake.cpp LIBS dnssd_fake TIMEOUT 30
                LABELS dnssd)

# Runs against a real avahi-daemon, so only inside the private network of scripts/with-network,
# which needs root and exits with 77 (skipped) without it.
add_executable(test_dnssd_avahi test_dnssd_avahi.cpp)
target_link_libraries(test_dnssd_avahi PRIVATE Qt6::Test dnssd_avahi)
target_include_directories(test_dnssd_avahi PRIVATE ${CMAKE_SOURCE_DIR})
add_test(NAME dnssd_avahi_e2e
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-network $<TARGET_FILE:test_dnssd_avahi>)
set_tests_properties(dnssd_avahi_e2e PROPERTIES TIMEOUT 240 LABELS "dnssd;network"
                     SKIP_RETURN_CODE 77)
