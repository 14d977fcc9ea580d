# DNS-SD layer: the scripted fake, and the Avahi back end end to end.
ostrel_add_test(test_dnssd_fake SOURCES test_dnssd_fake.cpp LIBS dnssd_fake TIMEOUT 30
                LABELS dnssd)

# The Avahi back end against a real avahi-daemon, with a client of the test's own beside it.
ostrel_add_network_test(test_dnssd_avahi SOURCES test_dnssd_avahi.cpp LIBS discovery dnssd_avahi
                        PkgConfig::AVAHI kivoip_sim
                        TIMEOUT 240 LABELS dnssd)

# The replies as values and the C callbacks that hand them on.
ostrel_add_test(test_dnssd_replies SOURCES test_dnssd_replies.cpp LIBS dnssd Qt6::Core
                LABELS dnssd)

# The Windows back end's names, converted without Windows (the back end itself cannot run here).
ostrel_add_test(test_dnssd_windns_names SOURCES test_dnssd_windns_names.cpp
                LIBS dnssd_windns_names Qt6::Core LABELS dnssd)
