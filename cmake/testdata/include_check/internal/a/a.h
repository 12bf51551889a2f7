/*
 * Declares A() for the sources that call it and link its definition.
 */
#pragma once

int A();
