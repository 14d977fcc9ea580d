ostrel_add_test(test_firmware_image SOURCES test_firmware_image.cpp LIBS firmware Qt6::Core)
ostrel_add_test(test_firmware_update SOURCES test_firmware_update.cpp sim_rig.h
                LIBS ostrel_app dnssd_fake kivoip_sim TIMEOUT 300)
ostrel_add_test(test_firmware_timeouts SOURCES test_firmware_timeouts.cpp sim_rig.h
                LIBS ostrel_app dnssd_fake kivoip_sim TIMEOUT 120)
