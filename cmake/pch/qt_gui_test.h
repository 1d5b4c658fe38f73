// The precompiled header of the test programs that reach Qt's Core and Gui libraries but not its
// widgets (the road tests driving a real client): the test framework's and Qt's common headers.
#pragma once
#include "cmake/pch/test.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
