#pragma once
// The scoped guard through which every coroutine mutex of the server is taken.
//
// It holds a reference to the caller's mutex variable and reads it at every lock and unlock, so it
// always works on the mutex the variable names at that moment. The coroutine library refuses a second
// lock by the owner without blocking, and the inner guard's unlock would then release the outer hold:
// never take a mutex twice from one coroutine.
#include <st.h>

class CAutoLock {
public:
    explicit CAutoLock(st_mutex_t& mutex);
    virtual ~CAutoLock();
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

    // Early release; a second call does nothing.
    void unLock();
    // Takes the mutex again after unLock; does nothing while the guard holds it.
    void lock();

private:
    bool m_released;
    st_mutex_t& m_mutex;
};
