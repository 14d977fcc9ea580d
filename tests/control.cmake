ostrel_add_test(test_control_frames SOURCES test_control_frames.cpp LIBS control Qt6::Core)
