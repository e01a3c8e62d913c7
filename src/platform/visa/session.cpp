#include "platform/visa/session.h"

Session::~Session() = default;
