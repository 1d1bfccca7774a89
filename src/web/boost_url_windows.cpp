// Boost.URL from its sources: Debian ships its compiled library only for the build machine.
#include <boost/url/src.hpp>
