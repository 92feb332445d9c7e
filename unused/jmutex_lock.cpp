/*
 * Locks the referenced JMutex on construction and unlocks it on destruction.
 */
#include "unused/jmutex_lock.h"

AutoLock::AutoLock(JMutex& m) : mutex_(m) { mutex_.Lock(); }

AutoLock::~AutoLock() { mutex_.Unlock(); }
