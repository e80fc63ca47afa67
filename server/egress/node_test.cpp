#include "server/egress/node.hpp"
