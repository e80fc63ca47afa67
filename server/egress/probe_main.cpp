// The probe mode alone, so that the tests can start it inside namespaces of their own.
#include <iostream>

#include "server/egress/probe.hpp"

int main() { return zvt::egress::ProbeMain(std::cout); }
