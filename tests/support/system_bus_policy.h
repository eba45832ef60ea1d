#ifndef TAVRIN_TESTS_SUPPORT_SYSTEM_BUS_POLICY_H_
#define TAVRIN_TESTS_SUPPORT_SYSTEM_BUS_POLICY_H_

#include <string>

// What a system-type test bus needs to behave like Debian's system bus for the
// service: that bus's default policy, then the policy file the package ships
// (`shipped_policy_file`), included as the real bus includes it, limits and all.
inline std::string SystemBusPolicy(const std::string& shipped_policy_file) {
  return "<policy context=\"default\"><allow user=\"*\"/><deny own=\"*\"/>"
         "<deny send_type=\"method_call\"/><allow send_type=\"signal\"/>"
         "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
         "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
         "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
         "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
         "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>"
         "</policy><include>" +
         shipped_policy_file + "</include>";
}

#endif  // TAVRIN_TESTS_SUPPORT_SYSTEM_BUS_POLICY_H_
