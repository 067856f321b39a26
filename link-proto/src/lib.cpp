#include <qov/proto/codec.hpp>
