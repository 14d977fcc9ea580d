ostrel_add_test(test_control_frames SOURCES test_control_frames.cpp LIBS device Qt6::Core)
ostrel_add_test(test_control_channel SOURCES test_control_channel.cpp LIBS control Qt6::Core)
ostrel_add_test(test_device_client SOURCES test_device_client.cpp LIBS device Qt6::Core)
# One exchange driven by the test's own loop against the simulated device (127.0.12.x).
ostrel_add_test(test_device_session SOURCES test_device_session.cpp
                LIBS device kivoip_sim Qt6::Core)
# The table of device facts against the simulated device (127.0.11.x).
ostrel_add_test(test_device_facts SOURCES test_device_facts.cpp
                LIBS device kivoip_sim Qt6::Core)
