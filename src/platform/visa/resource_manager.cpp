/*
 * Gives the abstract manager's virtual destructor its one out-of-line definition.
 */
#include "platform/visa/resource_manager.h"

ResourceManager::~ResourceManager() = default;
