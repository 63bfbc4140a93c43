# The domain client on a LAN whose gateway runs no router software: the port mapping waits
# out its 10 seconds and the request goes out with the outbound address only.
scenario_main() {
  lab_in "$LAB_LAN" env OSTREL_LAB_ROUTER=none OSTREL_LAB_OUTBOUND_HOST=127.0.0.1 \
    "$BUILD/tests/client_program_test" --gtest_filter='NoRouter*'
}
