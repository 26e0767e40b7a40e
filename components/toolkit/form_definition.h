#pragma once

#include <QObject>
#include <QString>

namespace toolkit {

// The stored form of an owner tree: for the root and every named component
// below it, the published properties whose values differ from their declared
// default (see component.h). Numbers without a default are always stored,
// texts and lists when not empty, Booleans when true.
//
//   object frmMain: TfrmMain
//     object termData: VLumTerminal
//       MaxLines = 2000
//       Caption = 'Terminál'
//     end
//   end
QString WriteDefinition(const QObject* root);

// Applies a definition written by WriteDefinition to an existing tree: each
// object block is matched by name, its values are set in declaration order
// (values no property takes go to readLegacyProperty), and then every
// component of the tree, root first, gets its loaded step. An empty text
// only runs the loaded steps. Returns false when the text could not be
// parsed; nothing is applied then, but the loaded steps still run.
bool ReadDefinition(QObject* root, const QString& text);

// The text a property value is stored as, and back; exposed for tests.
QString ValueToText(const QVariant& value);

} // namespace toolkit
