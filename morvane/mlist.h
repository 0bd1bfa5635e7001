#ifndef MORVANE_MLIST_H
#define MORVANE_MLIST_H

#include "morvane/massert.h"

// Intrusive doubly linked list link. An object embeds one per list it sits in;
// the list's root pointer is kept outside the elements.
template <class T>
struct mlist_elem {
    T* prev;
    T* next;
    mlist_elem() : prev(0), next(0) {}
};

// The link that member m is in element e, or null for no element.
template <class T>
mlist_elem<T>* link_of(T* e, mlist_elem<T> T::*m)
{
    return e ? &(e->*m) : 0;
}

// Removes p from a list rooted at its first element.
template <class T>
void mlist_rm(mlist_elem<T>* prev_link, mlist_elem<T>* link, mlist_elem<T>* next_link,
              T* p, T** root_ptr)
{
    if (link->prev == 0 && root_ptr)
        MORVANE_ASSERT(p==*root_ptr);
    if (root_ptr && *root_ptr == p)
        *root_ptr = link->next;
    if (prev_link)
        prev_link->next = link->next;
    if (next_link)
        next_link->prev = link->prev;
    link->prev = 0;
    link->next = 0;
}

// Removes p from a list rooted at its last element (a match chain, walked along prev).
template <class T>
void rlist_rm(mlist_elem<T>* prev_link, mlist_elem<T>* link, mlist_elem<T>* next_link,
              T* p, T** root_ptr)
{
    if (link->next == 0 && root_ptr)
        MORVANE_ASSERT(p==*root_ptr);
    if (root_ptr && *root_ptr == p)
        *root_ptr = link->prev;
    if (prev_link)
        prev_link->next = link->next;
    if (next_link)
        next_link->prev = link->prev;
    link->prev = 0;
    link->next = 0;
}

#endif
