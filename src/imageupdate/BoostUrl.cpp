// Boost.URL's compiled part, built here once: the system ships its headers without the library.
#include <boost/url/src.hpp>
