#include "runtime/auto_lock.h"

CAutoLock::CAutoLock(st_mutex_t& mutex) : m_released(false), m_mutex(mutex) {
    st_mutex_lock(m_mutex);
}

CAutoLock::~CAutoLock() {
    if (!m_released) st_mutex_unlock(m_mutex);
}

void CAutoLock::unLock() {
    if (m_released) return;
    m_released = true;
    st_mutex_unlock(m_mutex);
}

void CAutoLock::lock() {
    if (!m_released) return;
    m_released = false;
    st_mutex_lock(m_mutex);
}
