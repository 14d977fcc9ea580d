# The fleet monitoring of watch and exporter, in parts: the status query to many devices over one
# socket against simulated devices and hostile peers on loopback (127.0.28.x, no other test's;
# bursts of queries to nobody on 127.0.40.0-127.0.43.231), and the events and exposition text as
# pure functions.
ostrel_add_test(test_status_poller SOURCES test_status_poller.cpp
                LIBS device kivoip_sim Qt6::Core LABELS cli)
ostrel_add_test(test_fleet_events SOURCES test_fleet_events.cpp LIBS fleet_monitor exporter
                dnssd_fake LABELS cli)
