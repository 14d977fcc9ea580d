# Fault matrices: the firmware update through the window, and the control commands' exchange
# through the device client, against the simulator, one fault per cell (loopback
# 127.0.6.x-127.0.10.x). ctest runs every exchange cell, and the fast firmware cells plus a few
# slow ones; scripts/faults runs every cell (OSTREL_FAULTS=full) and prints the table.
# test_fault_control takes each way a command's exchange can end through the window.
ostrel_add_test(test_fault_firmware SOURCES test_fault_firmware.cpp sim_rig.h
                LIBS ostrel_app dnssd_fake kivoip_sim TIMEOUT 400 LABELS faults)
ostrel_add_test(test_fault_control SOURCES test_fault_control.cpp sim_rig.h
                LIBS ostrel_app dnssd_fake kivoip_sim TIMEOUT 120 LABELS faults)
ostrel_add_test(test_fault_exchange SOURCES test_fault_exchange.cpp
                LIBS device_client kivoip_sim Qt6::Core TIMEOUT 300 LABELS faults)
