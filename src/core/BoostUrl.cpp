// Boost.URL's compiled part, built once for every library that parses or encodes URLs: the system ships its
// headers without the library.
#include <boost/url/src.hpp>
