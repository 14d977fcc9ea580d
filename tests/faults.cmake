# Fault matrices against the simulator, one fault per cell (loopback 127.0.6.x-127.0.10.x): the
# firmware update and the control commands' exchange through the device client. ctest runs them
# with short waits; scripts/faults runs every cell with the programs' own waits
# (OSTREL_FAULTS=full) and prints the table. test_window_faults takes each way a command's
# exchange can end through the window.
ostrel_add_test(test_fault_firmware SOURCES test_fault_firmware.cpp
                LIBS device ostrel_app kivoip_sim TIMEOUT 400 LABELS faults)
# The firmware matrix in two halves, which ctest can run side by side.
add_test(NAME test_fault_firmware_2 COMMAND test_fault_firmware)
set_tests_properties(test_fault_firmware PROPERTIES ENVIRONMENT "OSTREL_FAULTS_SHARD=1/2")
set_tests_properties(test_fault_firmware_2 PROPERTIES ENVIRONMENT "OSTREL_FAULTS_SHARD=2/2"
                     TIMEOUT 400 LABELS faults)
ostrel_add_test(test_fault_exchange SOURCES test_fault_exchange.cpp
                LIBS device ostrel_app kivoip_sim Qt6::Core TIMEOUT 300 LABELS faults)
