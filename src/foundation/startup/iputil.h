// Start-up values of the address package: the private address blocks (loopback, private-use,
// link-local, unique-local, of IPv4 and IPv6) and the data-centre site table. Built once by Init
// on the start-up thread (an unparsable block stops the program); read-only after.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/ip.h"

namespace vamu::iputil {

const std::vector<base::Cidr>& privateIPBlocks();
// Site code -> the CIDR blocks of the site's internal network, separated by ",".
const std::map<std::string, std::string>& idcIPMap();

bool IsPrivate(const std::string& ip);

void Init();

}  // namespace vamu::iputil
