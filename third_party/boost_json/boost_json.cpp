// Boost.JSON compiled from its headers: the Windows build has no prebuilt library to link.
#include <boost/json/src.hpp>
